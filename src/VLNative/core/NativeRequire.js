(function(url){return {version:"1.0.004"};})("%url%")
